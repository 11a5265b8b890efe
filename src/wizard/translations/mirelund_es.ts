<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es_ES">
<context>
    <name>MirelundGUI</name>
    <message>
        <source>Leave without saving</source>
        <translation>Salir sin guardar</translation>
    </message>
    <message>
        <source>Excel files</source>
        <translation>Archivos de Excel</translation>
    </message>
    <message>
        <source>All files</source>
        <translation>Todos los archivos</translation>
    </message>
    <message>
        <source>← Back</source>
        <translation>← Atrás</translation>
    </message>
    <message>
        <source>Next →</source>
        <translation>Siguiente →</translation>
    </message>
    <message>
        <source>Spanish patient survey comments analyzed using Ollama</source>
        <translation>Análisis de los comentarios de las encuestas de pacientes con Ollama</translation>
    </message>
    <message>
        <source>Select Excel File (.xlsx)</source>
        <translation>Elija el archivo de Excel (.xlsx)</translation>
    </message>
    <message>
        <source>No file selected</source>
        <translation>Ningún archivo elegido</translation>
    </message>
    <message>
        <source>📁 Browse Files</source>
        <translation>📁 Buscar archivo</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Salir</translation>
    </message>
    <message>
        <source>Select Excel File</source>
        <translation>Elija el archivo de Excel</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>Failed to read Excel file:</source>
        <translation>No se pudo leer el archivo de Excel:</translation>
    </message>
    <message>
        <source>Select Sheet</source>
        <translation>Elija la hoja</translation>
    </message>
    <message>
        <source>Available Sheets:</source>
        <translation>Hojas del archivo:</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>Aviso</translation>
    </message>
    <message>
        <source>Please select a sheet</source>
        <translation>Elija una hoja</translation>
    </message>
    <message>
        <source>Failed to read sheet:</source>
        <translation>No se pudo leer la hoja:</translation>
    </message>
    <message>
        <source>Select Column Containing Patient Comments</source>
        <translation>Elija la columna con los comentarios de los pacientes</translation>
    </message>
    <message>
        <source>Sheet: </source>
        <translation>Hoja: </translation>
    </message>
    <message>
        <source>Available Columns:</source>
        <translation>Columnas de la hoja:</translation>
    </message>
    <message>
        <source>Please select a column</source>
        <translation>Elija una columna</translation>
    </message>
    <message>
        <source>Configure Analysis</source>
        <translation>Preparar el análisis</translation>
    </message>
    <message>
        <source>Batch Size (comments per batch):</source>
        <translation>Comentarios por envío (tamaño del lote):</translation>
    </message>
    <message>
        <source>Batch Size (comments per batch)</source>
        <translation>Comentarios por envío (tamaño del lote)</translation>
    </message>
    <message>
        <source>⚠️ Recommended for gemma2:9b model: 5
⚠️ Recommended for gemma2:2b model: 3</source>
        <translation>⚠️ Recomendado para el modelo gemma2:9b: 5
⚠️ Recomendado para el modelo gemma2:2b: 3</translation>
    </message>
    <message>
        <source>Only increase if you have sufficient VRAM (8GB+)</source>
        <translation>Auméntelo solo si la tarjeta gráfica del servidor tiene 8 GB o más</translation>
    </message>
    <message>
        <source>Graphics memory (VRAM) of 8 GB or more</source>
        <translation>Memoria gráfica (VRAM) de 8 GB o más</translation>
    </message>
    <message>
        <source>Ollama server:</source>
        <translation>Servidor Ollama:</translation>
    </message>
    <message>
        <source>Ollama server</source>
        <translation>Servidor Ollama</translation>
    </message>
    <message>
        <source>Requests at once:</source>
        <translation>Peticiones a la vez:</translation>
    </message>
    <message>
        <source>Requests at once</source>
        <translation>Peticiones a la vez</translation>
    </message>
    <message>
        <source>Reset</source>
        <translation>Restablecer</translation>
    </message>
    <message>
        <source>More than 1 helps only when the server is set up to answer several at once</source>
        <translation>Más de 1 solo sirve si el servidor está preparado para atender varias a la vez</translation>
    </message>
    <message>
        <source>The Ollama server must run with OLLAMA_NUM_PARALLEL above 1, or several servers must share the work behind one address</source>
        <translation>El servidor Ollama debe funcionar con OLLAMA_NUM_PARALLEL mayor que 1, o varios servidores deben repartirse el trabajo tras una misma dirección</translation>
    </message>
    <message>
        <source>Select AI Model:</source>
        <translation>Elija el modelo de IA:</translation>
    </message>
    <message>
        <source>💡 Choose based on your available GPU memory</source>
        <translation>💡 Elija según la memoria de la tarjeta gráfica del servidor</translation>
    </message>
    <message>
        <source>(no comparison)</source>
        <translation>(sin comparación)</translation>
    </message>
    <message>
        <source>Compare by:</source>
        <translation>Comparar por:</translation>
    </message>
    <message>
        <source>Compare by</source>
        <translation>Comparar por</translation>
    </message>
    <message>
        <source>Adds a sheet &quot;Comparación&quot; to the report: sentiment and topics for each value of this column</source>
        <translation>Añade al informe la hoja «Comparación»: sentimiento y temas para cada valor de esta columna</translation>
    </message>
    <message>
        <source>Analysis Summary:</source>
        <translation>Resumen del análisis:</translation>
    </message>
    <message>
        <source>Compare by: </source>
        <translation>Comparar por: </translation>
    </message>
    <message>
        <source>File: </source>
        <translation>Archivo: </translation>
    </message>
    <message>
        <source>Column: </source>
        <translation>Columna: </translation>
    </message>
    <message>
        <source>⚠ Analysis cancelled: the answers received so far are kept. Press Start Analysis again to resume.</source>
        <translation>⚠ Análisis cancelado: se conservan las respuestas recibidas. Pulse «Iniciar análisis» otra vez para continuar.</translation>
    </message>
    <message>
        <source>🚀 Start Analysis</source>
        <translation>🚀 Iniciar análisis</translation>
    </message>
    <message>
        <source>gemma2:9b (Higher accuracy, ~5GB VRAM)</source>
        <translation>gemma2:9b (más precisa; necesita unos 5 GB de memoria gráfica)</translation>
    </message>
    <message>
        <source>gemma2:2b (Faster processing, ~2GB VRAM)</source>
        <translation>gemma2:2b (más rápida; necesita unos 2 GB de memoria gráfica)</translation>
    </message>
    <message>
        <source>Other models on the server:</source>
        <translation>Otros modelos del servidor:</translation>
    </message>
    <message>
        <source>Analyzing Comments...</source>
        <translation>Analizando los comentarios...</translation>
    </message>
    <message>
        <source>Initializing analysis...</source>
        <translation>Preparando el análisis...</translation>
    </message>
    <message>
        <source>Progress</source>
        <translation>Progreso</translation>
    </message>
    <message>
        <source>Counting the comments...</source>
        <translation>Contando los comentarios...</translation>
    </message>
    <message>
        <source>Estimated remaining: Calculating...</source>
        <translation>Tiempo restante: calculando...</translation>
    </message>
    <message>
        <source>Please wait... This may take several minutes.</source>
        <translation>Espere, por favor. Puede tardar varios minutos.</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
    <message>
        <source>Stops the analysis; the answers received so far are kept</source>
        <translation>Detiene el análisis; se conservan las respuestas recibidas</translation>
    </message>
    <message>
        <source>Stopping...</source>
        <translation>Deteniendo...</translation>
    </message>
    <message>
        <source>Analysis Error</source>
        <translation>Error en el análisis</translation>
    </message>
    <message>
        <source>An error occurred:</source>
        <translation>Se produjo un error:</translation>
    </message>
    <message>
        <source>No comment was analysed</source>
        <translation>No se analizó ningún comentario</translation>
    </message>
    <message>
        <source>Analysis Complete!</source>
        <translation>¡Análisis terminado!</translation>
    </message>
    <message>
        <source>Your results are ready to download</source>
        <translation>El informe está listo para guardar</translation>
    </message>
    <message>
        <source>📥 Download Results</source>
        <translation>📥 Guardar el informe</translation>
    </message>
    <message>
        <source>Return to Main Page</source>
        <translation>Volver al inicio</translation>
    </message>
    <message>
        <source>Results file not found</source>
        <translation>No se encuentra el informe</translation>
    </message>
    <message>
        <source>Save Analysis Results</source>
        <translation>Guardar el informe</translation>
    </message>
    <message>
        <source>The report cannot be saved over the survey it was made from:
%1

Choose another name or folder.</source>
        <translation>El informe no puede guardarse encima de la encuesta analizada:
%1

Elija otro nombre u otra carpeta.</translation>
    </message>
    <message>
        <source>Failed to save file:</source>
        <translation>No se pudo guardar el archivo:</translation>
    </message>
    <message>
        <source>Download Complete</source>
        <translation>Informe guardado</translation>
    </message>
    <message>
        <source>Your analysis results have been saved successfully</source>
        <translation>El informe se ha guardado correctamente</translation>
    </message>
    <message>
        <source>Are you sure you want to exit?</source>
        <translation>¿Seguro que quiere salir?</translation>
    </message>
    <message>
        <source>The report has not been saved</source>
        <translation>El informe no se ha guardado</translation>
    </message>
    <message>
        <source>⚠ Not a server address: {}</source>
        <translation>⚠ No es una dirección de servidor: {}</translation>
    </message>
    <message>
        <source>Checking the Ollama server at {}...</source>
        <translation>Comprobando el servidor Ollama en {}...</translation>
    </message>
    <message>
        <source>⚠ No Ollama server answers at {}: start Ollama from the Start menu</source>
        <translation>⚠ Ningún servidor Ollama responde en {}: abra Ollama desde el menú Inicio</translation>
    </message>
    <message>
        <source>⚠ No Ollama server answers at {}: start Ollama on that computer</source>
        <translation>⚠ Ningún servidor Ollama responde en {}: ponga en marcha Ollama en ese equipo</translation>
    </message>
    <message>
        <source>⚠ The server at {} answered, but its list of models could not be read: {}</source>
        <translation>⚠ El servidor de {} respondió, pero no se pudo leer su lista de modelos: {}</translation>
    </message>
    <message>
        <source>✓ Ollama is running and {} is installed</source>
        <translation>✓ Ollama funciona y {} está instalado</translation>
    </message>
    <message>
        <source>⚠ {} is not pulled on the Ollama server: ask for it to be added (ollama pull {})</source>
        <translation>⚠ {} no está descargado en el servidor Ollama: pida que lo añadan (ollama pull {})</translation>
    </message>
    <message>
        <source>Analyzing batch {} of {}...</source>
        <translation>Analizando el lote {} de {}...</translation>
    </message>
    <message>
        <source>Column &apos;{}&apos; not found in sheet</source>
        <translation>La columna «{}» no está en la hoja</translation>
    </message>
    <message>
        <source>No valid comments found in the selected column</source>
        <translation>La columna elegida no tiene comentarios que analizar</translation>
    </message>
    <message>
        <source>Writing the report...</source>
        <translation>Escribiendo el informe...</translation>
    </message>
    <message>
        <source>Elapsed: {}</source>
        <translation>Transcurrido: {}</translation>
    </message>
    <message>
        <source>Estimated remaining: Almost done!</source>
        <translation>Tiempo restante: ¡casi listo!</translation>
    </message>
    <message>
        <source>Estimated remaining: {}</source>
        <translation>Tiempo restante: {}</translation>
    </message>
    <message>
        <source>{} of {} comments ({} %)</source>
        <translation>{} de {} comentarios ({} %)</translation>
    </message>
    <message>
        <source>Batch {} of {}</source>
        <translation>Lote {} de {}</translation>
    </message>
    <message>
        <source>Total time: {}</source>
        <translation>Tiempo total: {}</translation>
    </message>
    <message>
        <source>⚠ No comment was analysed: the model server at {} gave no answer for the model {}. Check that the server is running and that the model is on it (ollama pull {}).</source>
        <translation>⚠ No se analizó ningún comentario: el servidor de modelos en {} no dio ninguna respuesta con el modelo {}. Compruebe que el servidor está en marcha y que tiene el modelo (ollama pull {}).</translation>
    </message>
    <message>
        <source>⚠ Comments without an answer: {}. The model&apos;s replies left them out, so running the same analysis again does not ask for them.</source>
        <translation>⚠ Comentarios sin respuesta: {}. Las respuestas del modelo los omitieron, así que repetir el mismo análisis no vuelve a preguntar por ellos.</translation>
    </message>
    <message>
        <source>⚠ Comments without an answer: {}. The answers received could not all be kept, so running the same analysis again may ask the server again for comments it answered.</source>
        <translation>⚠ Comentarios sin respuesta: {}. No se pudieron guardar todas las respuestas recibidas, así que repetir el mismo análisis puede volver a preguntar al servidor por comentarios ya respondidos.</translation>
    </message>
    <message>
        <source>⚠ Comments without an answer: {}. The answers received are kept: running the same analysis again asks the server only for the {} comments of the batches that got no answer.</source>
        <translation>⚠ Comentarios sin respuesta: {}. Se conservan las respuestas recibidas: repetir el mismo análisis solo pregunta al servidor por los {} comentarios de los lotes que no tuvieron respuesta.</translation>
    </message>
    <message>
        <source>⚠ Comments without an answer: {}. The answers received are kept: running the same analysis again asks the server only for those.</source>
        <translation>⚠ Comentarios sin respuesta: {}. Se conservan las respuestas recibidas: repetir el mismo análisis solo pregunta al servidor por esos.</translation>
    </message>
    <message>
        <source>An unknown error stopped the analysis.</source>
        <translation>Un error desconocido detuvo el análisis.</translation>
    </message>
    <message>
        <source>Hold the model to the answer&apos;s form (needs Ollama 0.5 or later)</source>
        <translation>Obligar al modelo a responder en el formato esperado (requiere Ollama 0.5 o posterior)</translation>
    </message>
    <message>
        <source>The server lets the model write only answers of the form Mirelund reads; an older server refuses the requests, and then this must be turned off</source>
        <translation>El servidor solo deja al modelo escribir respuestas en el formato que Mirelund lee; un servidor antiguo rechaza las peticiones, y entonces hay que desmarcar esta opción</translation>
    </message>
    <message>
        <source>Ask the model again for every comment</source>
        <translation>Volver a preguntar al modelo por todos los comentarios</translation>
    </message>
    <message>
        <source>Otherwise the answers kept from an earlier analysis of the same workbook are used</source>
        <translation>Si no se marca, se usan las respuestas guardadas de un análisis anterior del mismo libro</translation>
    </message>
    <message>
        <source>✓ A server of the OpenAI-compatible API answers and serves {}</source>
        <translation>✓ Responde un servidor compatible con la API de OpenAI, que ofrece {}</translation>
    </message>
    <message>
        <source>⚠ A server of the OpenAI-compatible API answers, but it does not serve {}</source>
        <translation>⚠ Responde un servidor compatible con la API de OpenAI, pero no ofrece {}</translation>
    </message>
    <message>
        <source>Puts the server, the requests at once and the model back to this computer&apos;s settings for all users, or else to %1, 1 and gemma2:9b</source>
        <translation>Vuelve a poner el servidor, las peticiones a la vez y el modelo que este equipo fija para todos sus usuarios, o si no %1, 1 y gemma2:9b</translation>
    </message>
</context>
</TS>
